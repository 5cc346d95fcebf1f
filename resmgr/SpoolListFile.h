// One list of records kept in a file of the resource manager's spool
// directory ("keys", "scheduler_registrations").
//
// The file holds one XDR record from offset 0: the integer 204, the list on
// its fast path, the end of record.  A save writes a new file beside it,
// syncs it and renames it over the old one, so that a crash leaves one
// whole list (the old or the new), never a mixture of the two.  The file is open and locked as
// a whole only inside one operation of its manager: open() takes the lock,
// close() gives it up.  The lock is an open-file-description lock, so it
// excludes another resource manager on the same spool directory as well as
// a second store of the same file in this process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class Context;
class TqStream;

class SpoolListFile {
public:
    // The texts a store logs, which name its manager.
    struct Texts {
        const char* lockPrefix;  // "JobKeySetManager::openFile() LOCK: "
        const char* closePrefix; // "JobKeySetManager::closeFile() LOCK: "
        const char* isNew;       // "Job Key Sets file is new and will be ..."
        const char* loading;     // "Loading Job Key Sets.\n"
        const char* saving;      // "Saving Job Key Sets.\n"
        const char *loadVersionError, *loadListError;
        const char *saveVersionError, *saveListError;
    };

    static constexpr int VERSION = 204;
    static constexpr int LOCK_ATTEMPTS = 5;
    static constexpr mode_t MODE = 0660;

    SpoolListFile(const char* fileName, const Texts& texts);
    ~SpoolListFile();
    SpoolListFile(const SpoolListFile&) = delete;
    SpoolListFile& operator=(const SpoolListFile&) = delete;

    void directory(const std::string& dir) { dir_ = dir; }
    const std::string& directory() const { return dir_; }
    const std::string& fileName() const { return name_; }
    std::string path() const { return dir_ + "/" + name_; }

    // Opens (creating it, mode 0660, when missing) and locks the file.
    // False, with the reasons logged, when it cannot be opened or the lock
    // is not had after LOCK_ATTEMPTS tries one second apart.  *created tells
    // whether the file was made now (its manager then saves an empty list).
    bool open(bool* created = nullptr);
    bool isOpen() const { return fd_ >= 0; }
    // Unlocks and closes; nothing when not open.
    void close();

    // Reads the record into `list` (the list's fast path); false when the
    // version or the list could not be read (what was read stays).
    bool load(Context& list);
    // Writes `list` as the record from offset 0, ends and syncs it; false
    // when the version or the list could not be written or the file did not
    // take the bytes.  The file must be open.
    bool save(Context& list);

    // The wait between two lock attempts (tests shorten it).
    static void setLockWait(std::function<void(int seconds)> wait);

private:
    std::string dir_;
    std::string name_;
    Texts texts_;
    int fd_ = -1;
};

// The configuration object's load from a configuration database.
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/TqConfig.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"

// Loads in stages: fetch the rows, turn them into configuration text, parse that text, then adopt
// the result. Each stage that fails throws a heap-allocated TqError, which the catcher then owns.
// takeConfigSet comes last, so after a failure in an earlier stage the object still has its old
// tables.
void TqConfig::getRawConfigFromDB() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (!m) throw new TqError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n", dprintf_command());
    if (m->database.empty())
        throw new TqError(1, 1, nullptr,
                          "%s: A value for the keyword TalvoDB is not specified in the master configuration file.\n",
                          dprintf_command());
    std::vector<DBConfigStanza> rows;
    int64_t changed = 0;
    std::string error, text;
    if (!tq_config_read_database(m->database, &rows, &changed, &error))
        throw new TqError(1, 1, nullptr, "%s: The configuration database %s cannot be read: %s.\n", dprintf_command(),
                          m->database.c_str(), error.c_str());
    if (!tq_config_text(rows, &text, &error))
        throw new TqError(1, 1, nullptr, "%s: The configuration database %s holds a bad row: %s.\n", dprintf_command(),
                          m->database.c_str(), error.c_str());
    ConfigFileSet set;
    std::vector<std::string> errors;
    // The rows pass through the same reader class as configuration files, under the label
    // "database " plus the name. Its errors are gathered into one message, a line each, so an
    // administrator sees them together.
    if (!tq_config_file_reader(*m).loadTexts({{"database " + m->database, text}}, &set, &errors)) {
        std::string all;
        for (const std::string& e : errors) all += "\n  " + e;
        throw new TqError(1, 1, nullptr, "%s: The configuration in the database %s cannot be used:%s\n",
                          dprintf_command(), m->database.c_str(), all.c_str());
    }
    dprintfx(D_CONFIG, "%s: The configuration was read from the database %s (%zu stanzas).\n", dprintf_command(),
             m->database.c_str(), rows.size());
    takeConfigSet(set);
}

// Turns the pool's error text into a log line and a plain false, so unlike getRawConfigFromDB this
// does not throw for a database that cannot be opened.
bool TqConfig::initDBConnectionPool(const std::string& dsn, int initial, int maximum) {
    std::string error;
    if (tq_config_open_pool(dsn, initial, maximum, &error)) {
        dprintfx(D_CONFIG, "%s: Connections to the configuration database %s are open.\n", dprintf_command(),
                 dsn.c_str());
        return true;
    }
    dprintfx(D_ALWAYS, "%s: The configuration database %s cannot be read: %s.\n", dprintf_command(), dsn.c_str(),
             error.c_str());
    return false;
}

void TqConfig::terminateDBConnectionPool() { tq_config_close_pool(); }

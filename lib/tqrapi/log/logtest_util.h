// Shared fixtures of the logging tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tqrapi/log/TqPrinter.h"

// A printer object that keeps what it is given.
class RecordingObj : public PrinterObj {
public:
    explicit RecordingObj(std::vector<std::string>* out) : out_(out) {}
    int open(char*) override { return 0; }
    int dprintfx(::string* text) override {
        std::lock_guard<std::mutex> g(m_);
        int n = text->length();
        out_->push_back(text->c_str());
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const ::string& getName() override { return name_; }

private:
    std::vector<std::string>* out_;
    ::string name_{"recording"};
    std::mutex m_;
};

// Installs a recording printer as the default for one test and removes it.
struct DefaultPrinterScope {
    std::vector<std::string> lines;
    Printer* printer;
    explicit DefaultPrinterScope(uint64_t flags) : printer(new Printer(new RecordingObj(&lines), flags)) {
        printer->get_ref("test");
        Printer::setDefPrinter(printer);
    }
    ~DefaultPrinterScope() {
        Printer::setDefPrinter(nullptr);
        printer->rel_ref("test");
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
};

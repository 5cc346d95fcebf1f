// A record that is a configuration object: named, keyed by its name.
#pragma once

#include "tqrapi/record/Context.h"

class ConfigContext : public Context {
public:
    ConfigContext() = default;
    explicit ConfigContext(const string& name) : name(name) {}

    // A configuration object is never encoded as a record.
    int encode(TqStream&) override { return 0; }
    Element* fetch(TQ_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    int insert(TQ_Specification, Element*) override { return 0; }
    int do_insert(TQ_Specification, Element*) override { return 1; }
    void do_init() override {}
    Element* fetch_reference(NameRef*) override { return nullptr; }

    virtual int append(TQ_Specification, Element*) { return 0; }
    // Names the object.
    virtual int init(const string& n) {
        name = n;
        return 1;
    }
    virtual int verify() { return 0; }
    virtual void init_default() {}
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name; }
    // A new string element holding the name.
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    string name;
};

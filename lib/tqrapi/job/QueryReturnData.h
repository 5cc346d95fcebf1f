// The answers of a query that another cluster's command asked this cluster
// for: return data (ReturnData, 450) that also carry what the query found.
// Each travels like any return data, as RemoteReturnCmd (136), to the schedd
// that passes it on to the waiting command.
//
// Records in the lists are held with one reference each (given back at the
// destruction); on the wire a list is its field identifier, an integer
// element with the count, then each record routed type first.  A list that
// is empty is left out.
#pragma once

#include <vector>

#include "tqrapi/job/ReturnData.h"

class Context;

// The base of the five answers: the lists a kind carries.
class QueryReturnData : public ReturnData {
public:
    ~QueryReturnData() override;
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    // Appends a record and takes a reference on it.
    static void add(std::vector<Context*>& list, Context* record);

protected:
    // The record lists of the kind, by field identifier.
    virtual std::vector<std::pair<int, std::vector<Context*>*>> lists() = 0;
};

// Machines (32): the machines of the groups the central manager answered,
// and the groups.
class QmachineReturnData : public QueryReturnData {
public:
    ~QmachineReturnData() override;
    static QmachineReturnData* createNew() { return new QmachineReturnData; }
    int sub_type() const override { return TQ_TYPE_QMACHINE_RETURN_DATA; }
    std::vector<Context*> machines, groups;

protected:
    std::vector<std::pair<int, std::vector<Context*>*>> lists() override;
};

// Clusters (18).
class QclusterReturnData : public QueryReturnData {
public:
    ~QclusterReturnData() override;
    static QclusterReturnData* createNew() { return new QclusterReturnData; }
    int sub_type() const override { return TQ_TYPE_QCLUSTER_RETURN_DATA; }
    std::vector<Context*> clusters;

protected:
    std::vector<std::pair<int, std::vector<Context*>*>> lists() override;
};

// Classes (119): the central manager's four vectors, then the names and
// records of this schedd's own classes.
class QclassReturnData : public QueryReturnData {
public:
    ~QclassReturnData() override;
    static QclassReturnData* createNew() { return new QclassReturnData; }
    int sub_type() const override { return TQ_TYPE_QCLASS_RETURN_DATA; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using QueryReturnData::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<QclassReturnData>> classTable();

    Vector<string> classNames{0, 5};
    Vector<int> maximumSlots{0, 5}, freeSlots{0, 5}, classConstraints{0, 5};
    Vector<string> localClassNames{0, 5};
    std::vector<Context*> localClasses;

protected:
    std::vector<std::pair<int, std::vector<Context*>*>> lists() override;
};

// The multi-cluster status (141): the clusters' descriptions and the
// answering schedd's version text.
class QMclusterReturnData : public QueryReturnData {
public:
    ~QMclusterReturnData() override;
    static QMclusterReturnData* createNew() { return new QMclusterReturnData; }
    int sub_type() const override { return TQ_TYPE_QMCLUSTER_RETURN_DATA; }
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using QueryReturnData::fetch;
    int insert(TQ_Specification id, Element* e) override;
    static std::span<const TqField<QMclusterReturnData>> versionTable();

    std::vector<Context*> mclusters;
    string version;

protected:
    std::vector<std::pair<int, std::vector<Context*>*>> lists() override;
};

// Jobs (31).
class QJobReturnData : public QueryReturnData {
public:
    ~QJobReturnData() override;
    static QJobReturnData* createNew() { return new QJobReturnData; }
    int sub_type() const override { return TQ_TYPE_QJOB_RETURN_DATA; }
    std::vector<Context*> jobs;

protected:
    std::vector<std::pair<int, std::vector<Context*>*>> lists() override;
};

// Makes the five known to the record factory (once; also done by the job
// records' own registration).
void tq_query_return_data_init(ContextFactory& f);

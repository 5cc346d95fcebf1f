// The checkpoint order of a startd to its master and the update that answers
// it travel whole: every field, the limit and the credential of the order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tqrapi/job/CkptRecords.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// The element routed into memory and read back as a new object.
Element* roundTrip(Element* sent) {
    // The encoder allocates the buffer behind this descriptor and the decoder reads it from there,
    // so one descriptor serves both streams and is freed after them.
    datum d{nullptr, 0};
    {
        TqStream out(&d, XDR_ENCODE);
        Element* e = sent;
        EXPECT_TRUE(tq_route_item(out, e));
        // The bytes must be in the descriptor before the second stream opens on it, hence the
        // flush inside the encoder's scope.
        out.xdrbuf_flush();
    }
    // A null target makes route_decode build the object from the type that arrives instead of
    // filling an existing one.
    Element* got = nullptr;
    {
        TqStream in(&d, XDR_DECODE);
        EXPECT_TRUE(Element::route_decode(in, got));
    }
    // The buffer goes before the callers look at the object, so the fields they compare cannot
    // lean on it.
    std::free(d.dptr);
    return got;
}

} // namespace

TEST(CkptRecords, AnOrderKeepsItsFieldsLimitAndCredential) {
    auto* o = OmbrigridCkptParms::createNew();
    o->get_ref("test");
    EXPECT_EQ(o->action, 1); // a plain checkpoint unless told otherwise
    o->stepId = "n1.4.0";
    o->action = OmbrigridCkptParms::ABORT;
    o->requestingMachine = "n1";
    o->jobId = "job4";
    o->directory = "/var/ckpt";
    o->limitAbort = 1;
    o->limitName = "wall_clock";
    // Soft and hard differ so that a swap of the two would show.
    o->limit.soft = 10;
    o->limit.hard = 20;
    auto* c = Credential::createNew();
    c->userName = "carol";
    o->setCredential(c);
    Element* e = roundTrip(o);
    auto* got = dynamic_cast<OmbrigridCkptParms*>(static_cast<Context*>(e));
    // A record of another type casts to null, and the test has to stop before it is dereferenced.
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    EXPECT_STREQ(got->stepId.c_str(), "n1.4.0");
    EXPECT_EQ(got->action, OmbrigridCkptParms::ABORT);
    EXPECT_STREQ(got->requestingMachine.c_str(), "n1");
    EXPECT_STREQ(got->jobId.c_str(), "job4");
    EXPECT_STREQ(got->directory.c_str(), "/var/ckpt");
    EXPECT_EQ(got->limitAbort, 1);
    EXPECT_STREQ(got->limitName.c_str(), "wall_clock");
    EXPECT_EQ(got->limit.soft, 10);
    EXPECT_EQ(got->limit.hard, 20);
    ASSERT_NE(got->credential(), nullptr);
    EXPECT_STREQ(got->credential()->userName.c_str(), "carol");
    // This object was given a reference above and is dropped by rel_ref; the ones below never get
    // one and go through tq_release_element.
    got->rel_ref("test");
    o->rel_ref("test");

    // Without a credential the order says so.
    auto* bare = OmbrigridCkptParms::createNew();
    bare->get_ref("test");
    e = roundTrip(bare);
    got = dynamic_cast<OmbrigridCkptParms*>(static_cast<Context*>(e));
    ASSERT_NE(got, nullptr);
    // A missing credential arrives as null, not as an empty credential.
    EXPECT_EQ(got->credential(), nullptr);
    tq_release_element(e);
    bare->rel_ref("test");
}

TEST(CkptRecords, AnUpdateKeepsItsFields) {
    auto* u = CkptUpdateData::createNew();
    u->get_ref("test");
    u->stepId = "n1.4.0";
    u->event = CkptUpdateData::ENDED;
    u->startTime = 100;
    u->endTime = 160;
    // A negative code shows that the sign survives the trip.
    u->returnCode = -1;
    u->text = "signal 2\n";
    EXPECT_STREQ(u->eventName(), "CKPT_ENDED");
    Element* e = roundTrip(u);
    auto* got = dynamic_cast<CkptUpdateData*>(static_cast<Context*>(e));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->stepId.c_str(), "n1.4.0");
    EXPECT_EQ(got->event, CkptUpdateData::ENDED);
    EXPECT_EQ(got->startTime, 100);
    EXPECT_EQ(got->endTime, 160);
    EXPECT_EQ(got->returnCode, -1);
    EXPECT_STREQ(got->text.c_str(), "signal 2\n");
    tq_release_element(e);
    u->rel_ref("test");
}

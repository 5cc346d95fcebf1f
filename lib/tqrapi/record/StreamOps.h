// The few stream operations that the record and container templates use.
//
// The templates call these instead of the stream class itself so that their
// headers stay light; the record family implements them over TqStream.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <type_traits>

class TqStream;
class Element;
class GenericVector;
class string;

// The stream's XDR handle.
XDR* tq_xdr(TqStream& s);
inline bool tq_decoding(TqStream& s) { return tq_xdr(s)->x_op == XDR_DECODE; }
inline bool tq_encoding(TqStream& s) { return tq_xdr(s)->x_op == XDR_ENCODE; }

inline int tq_route_item(TqStream& s, int& v) { return xdr_int(tq_xdr(s), &v); }
inline int tq_route_item(TqStream& s, unsigned int& v) { return xdr_u_int(tq_xdr(s), &v); }
int tq_route_item(TqStream& s, string& v);
int tq_route_item(TqStream& s, Element*& v);
int tq_route_item(TqStream& s, GenericVector& v);

// The stream's routing of one element, in the stream's direction: encoding
// writes it type first (null as "no element"), decoding reads into the
// object given (or, for a null pointer, into a new one).  Nonzero on
// success.
int route_element(TqStream& s, Element*& e);
int route_element(TqStream& s, Element& e);
int route_element(TqStream& s, GenericVector& v);

// Gives up an element read from the wire: a record through its reference
// count (a fresh record is deleted), any other element through deallocate.
void tq_release_element(Element* e);

// List settings kept in the stream.
int& tq_list_mode(TqStream& s);
int& tq_list_locate_setting(TqStream& s);
int& tq_list_delete_setting(TqStream& s);

// The protocol version of the peer at the other end; 204 when unknown.
int tq_peer_version(TqStream& s);

// Largest element count accepted from the wire.
constexpr int TQ_MAX_WIRE_COUNT = 1000000;

// Pointers to classes derived from Element travel as elements; a decoded
// object of another class fails the routing.
template <class P>
requires(!std::is_same_v<P, Element>) int tq_route_item(TqStream& s, P*& v) {
    Element* e = v;
    int rc = tq_route_item(s, e);
    if (tq_decoding(s)) {
        P* typed = dynamic_cast<P*>(e);
        if (e && !typed) {
            tq_release_element(e);
            v = nullptr;
            return 0;
        }
        v = typed;
    }
    return rc;
}

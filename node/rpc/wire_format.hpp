// The RPC wire format, after negotiation and TLS (see tub.hpp for those).
//
// The TLS stream carries frames: a 4-byte big-endian length, then that many
// bytes of one CBOR-encoded Value, a list whose first item is the frame kind:
//   [CALL, request id, target object id, operation (text), arguments (list)]
//   [ANSWER, request id, result]
//   [ERROR, request id, error kind, type name (text), message (text), args]
//   [DECREF, object id, count]        the sender dropped `count` receipts
//   [PING] / [PONG]                   keepalive
// Object id 0 is the tub's root, whose one operation "lookup" turns a
// swissnum into a reference.
//
// Inside arguments and results a reference travels as the map
// {"\0r": [owner, id, wire name]}: owner 0 means the object is the sender's
// (id in the sender's export table), 1 that it is the receiver's own object
// being passed back. A copyable travels as {"\0copy": [type name, state]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace merva::rpc::wire {

// Frame kinds.
inline constexpr std::int64_t CALL = 0, ANSWER = 1, ERROR = 2, DECREF = 3, PING = 4, PONG = 5;
// Error kinds.
inline constexpr std::int64_t REMOTE_EXCEPTION = 0, VIOLATION = 1;
// Reference owners.
inline constexpr std::int64_t SENDER = 0, RECEIVER = 1;

// With their lengths: each key begins with a NUL byte, which would end a
// plain C string (and make the three keys one and the same, the empty text).
inline constexpr std::string_view REFERENCE_KEY("\0r", 2);
inline constexpr std::string_view LOCAL_MARKER_KEY("\0ref", 4);
inline constexpr std::string_view COPYABLE_KEY("\0copy", 5);

// Largest frame body accepted or sent. It must admit the largest message our
// own clients send. Immutable uploads write about 1 MB per call, but a
// mutable publish sends a whole share in one test-and-write call (SDMF: one
// data vector; MDMF: one data vector per segment, all in the same call), so
// a share of a mutable file of size S at k shares needed takes S / k bytes
// plus about 2 KB of header and hash trees. The limit admits a share of
// 2,000,000,000 bytes, the largest mutable share that clients assume a
// server accepts when it does not announce its own limit, with room for the
// rest of the call; a larger message fails at the sender with a Violation,
// before anything is sent. A peer announcing a larger frame is disconnected
// before anything is allocated for it.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 1u << 31;
// Frames a peer may always send whatever it was asked: errors, decrefs,
// pings. Larger frames must be a call the objects exported on the
// connection declare, or the answer to a call in flight, of a size their
// schemas allow.
inline constexpr std::uint32_t SMALL_FRAME_SIZE = 64u << 10;
// Calls served on one connection at the same time hold at most this much
// between them (frame bytes and decoded items); one call alone may be as
// large as the largest legal call, however large that is.
inline constexpr std::size_t CONNECTION_BUDGET = std::size_t(256) << 20;
// Frame bodies are read in pieces of at most this size, and the buffer grows
// only with the bytes that arrived, so a peer that announces a large frame
// and sends little makes us allocate little.
inline constexpr std::uint32_t READ_CHUNK = 1u << 20;
// A read buffer grown past this for one large frame is released after it,
// so an idle connection does not keep a large frame's memory.
inline constexpr std::size_t KEPT_BUFFER_SIZE = 4u << 20;

// Negotiation: the request line the connecting side sends begins with
// these 8 bytes, which the protocol switch uses to tell RPC from HTTPS.
inline constexpr std::string_view NEGOTIATION_PREFIX = "GET /id/";
inline constexpr std::string_view UPGRADE_TOKEN = "merva-rpc/1";
inline constexpr std::string_view CLIENT_TUB_HEADER = "X-Merva-Tub-Id";
// Largest negotiation request or answer head, in bytes.
inline constexpr std::size_t MAX_NEGOTIATION_SIZE = 4096;

}  // namespace merva::rpc::wire

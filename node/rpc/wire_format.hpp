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

#include <cstdint>
#include <string_view>

namespace merva::rpc::wire {

// Frame kinds.
inline constexpr std::int64_t CALL = 0, ANSWER = 1, ERROR = 2, DECREF = 3, PING = 4, PONG = 5;
// Error kinds.
inline constexpr std::int64_t REMOTE_EXCEPTION = 0, VIOLATION = 1;
// Reference owners.
inline constexpr std::int64_t SENDER = 0, RECEIVER = 1;

inline constexpr std::string_view REFERENCE_KEY = "\0r";
inline constexpr std::string_view LOCAL_MARKER_KEY = "\0ref";
inline constexpr std::string_view COPYABLE_KEY = "\0copy";

// Largest frame body accepted or sent. It admits the largest message our own
// clients send: an MDMF publish writes a whole share in one call (one data
// vector per segment), so a 256 MiB frame holds the share of a 700 MB file
// at k=3; immutable writes are about 1 MB. A larger length disconnects the
// peer before anything is allocated for it.
inline constexpr std::uint32_t MAX_FRAME_SIZE = 256u << 20;
// Frame bodies are read in pieces of at most this size, so a peer that
// announces a large frame and sends little makes us allocate little.
inline constexpr std::uint32_t READ_CHUNK = 1u << 20;

// Negotiation: the request line the connecting side sends begins with
// these 8 bytes, which the protocol switch uses to tell RPC from HTTPS.
inline constexpr std::string_view NEGOTIATION_PREFIX = "GET /id/";
inline constexpr std::string_view UPGRADE_TOKEN = "merva-rpc/1";
inline constexpr std::string_view CLIENT_TUB_HEADER = "X-Merva-Tub-Id";
// Largest negotiation request or answer head, in bytes.
inline constexpr std::size_t MAX_NEGOTIATION_SIZE = 4096;

}  // namespace merva::rpc::wire

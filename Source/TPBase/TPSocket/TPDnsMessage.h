// DNS query encoding and answer decoding for the socket layer's name lookup.
// Pure functions over byte spans: no I/O, no state, so a fuzz target can
// drive the decoder directly.
#pragma once

#include <cstddef>
#include <cstdint>

/// The lookup's query and answer buffers hold one classic UDP message.
constexpr size_t kTpDnsMaxMessage = 512;

/// Writes an A/IN query for host with identifier id into buf. Labels are the
/// parts between dots; backslashes are dropped. A single trailing dot is
/// allowed. Returns the query length, or -1 when the name cannot be encoded
/// (empty name or label, label over 63 bytes, name over 255 bytes, or the
/// query would not fit in cap bytes).
int tp_dns_build_query(uint8_t* buf, size_t cap, uint16_t id, const char* host);

/// Decodes an answer to the query with identifier id. Every byte is untrusted:
/// every read is bounded by len and compression pointers may neither leave
/// the message nor loop. Takes the four data bytes of every answer record
/// whose data length is 4 (the last one wins) and stores them, as received
/// (network byte order), in *addrOut. Returns 0 when an address was stored,
/// -1 when the identifier differs, the response code is not 0, the message is
/// malformed or carries no four-byte record. A record that runs past the end
/// fails the whole answer, unless it is not the first answer record and the
/// truncation flag is set, in which case the records before it stand.
int tp_dns_parse_answer(const uint8_t* data, size_t len, uint16_t id, uint32_t* addrOut);

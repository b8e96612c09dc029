// cat_format.h - how zelkor-cat writes the library's codes, events and
// received bytes.
#ifndef ZELKOR_CAT_CAT_FORMAT_H
#define ZELKOR_CAT_CAT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZelkorCat {

// "ERR_SOCKET (-101)"; an unknown code as its number.
std::string ResultText(int code);

// "EV_CONNECTED"; an unknown event as "event N".
std::string EventName(int event);

// The value of an EV_ERROR in an event line: "-5 (ERR_SOCKS_PROTOCOL)",
// "1225 (ERROR_CONNECTION_REFUSED)", "0 (framing error)".
std::string ErrorValueText(int value);

// The same as the code in brackets behind a failure: "-5 ERR_SOCKS_PROTOCOL",
// "1225 ERROR_CONNECTION_REFUSED", "0, framing".
std::string ErrorCodeText(int value);

// The Windows name of a system error number ("WSAECONNRESET"), or "".
std::string SystemErrorName(int code);

// What a system error number means, in words: "the connection was reset".
std::string SystemErrorText(int code);

// The bytes as a quoted, escaped string, cut after `limit` bytes.
std::string QuotedBytes(const uint8_t* data, size_t len, size_t limit = 256);

// An IPv4 address in network byte order as dotted text.
std::string DottedAddress(uint32_t netAddr);

// Parses "a.b.c.d" or "localhost" into an address in network byte order.
bool ParseIpv4(const std::string& text, uint32_t* netAddr);

// Base64 (standard alphabet, '=' fill) of the text.
std::string Base64(const std::string& text);

// Writes one line to stdout and flushes; any thread.
void PrintLine(const std::string& line);

// Writes "zelkor-cat: " and the text to stderr; any thread.
void PrintError(const std::string& text);

}  // namespace ZelkorCat

#endif  // ZELKOR_CAT_CAT_FORMAT_H

// Small text helpers used across modules (byte-oriented; UTF-8 passes through untouched).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::str {

// White space as the configuration and wire formats understand it: ASCII blanks, tabs, newlines,
// carriage returns, vertical tabs and form feeds.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of white space and drops empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Strict decimal parsers: the whole text must be a number in range.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);

// "a b" -> "\"a b\"" with Go-style escapes (for %q-style log texts).
std::string Quote(std::string_view s);

// Text that came from the network, made fit for one log line: control characters, the backslash
// and bytes that are not UTF-8 become escapes ("\n", "\\", "\x1b"), and only the first
// `max_bytes` bytes of the text are kept, a cut marked with "…" (never inside a character).
std::string LogSafe(std::string_view s, size_t max_bytes = 256);

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included), or npos.
size_t InvalidUTF8At(std::string_view s);
// Whether the text is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace vorna::str

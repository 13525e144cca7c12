// The records of the C interface and the helpers every operation uses to test
// option bits and to record the first failure of a call.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "Veldoran11.h"
#include "signer/engine/result_codes.h"

namespace veldoran {

// True when flags and bit share a set bit.
inline bool hasOption(int32_t flags, int32_t bit) { return (flags & bit) != 0; }

// Records code and text unless a failure is recorded already (error != 1).
// The text is cut to 199 characters and always NUL-terminated.
void recordErrorText(ResultRecord& result, int16_t code, std::string_view text);
// The same with the text of string-table entry `stringId`.
void recordError(ResultRecord& result, int16_t code, int stringId);
// The same with the code's own message from the result-code table (empty
// for codes whose message is a caught text).
void recordCode(ResultRecord& result, ResultCode code);
// The same with a detail after the message: "message: detail".
void recordCode(ResultRecord& result, ResultCode code, std::string_view detail);
// Code `code` with string-table entry `stringId` and a detail after it.
void recordError(ResultRecord& result, int16_t code, int stringId, std::string_view detail);
// That memory ran out: code 0 with std::bad_alloc's text, the one answer
// of every road on which it did.
void recordOutOfMemory(ResultRecord& result);

// The record an operation starts from: all zero, error 1; with
// certificateStatus also entry 0's status "XXXX".
ResultRecord newResultRecord(bool certificateStatus = false);

// A string-table entry of this library (ANSI code page); empty when missing.
std::string loadString(int id);

// Copies text into a fixed record field of `size` bytes, cutting it to
// size-1 characters and terminating it.
void copyToField(char* field, size_t size, std::string_view text);
template <size_t N>
void copyToField(char (&field)[N], std::string_view text) { copyToField(field, N, text); }

// A null text of a PropRecord counts as empty.
inline const char* textOrEmpty(const char* text) { return text ? text : ""; }

// Takes back a result text that must not be handed out (a half-made
// document): xml becomes null and xmlLen 0.
void discardResultText(ResultRecord& result);

// Allocates a result text as the operations hand it out (released by FreeString).
char* allocateResultText(const void* bytes, size_t length);
// The same for a text the caller writes in: `length` bytes left to fill.
char* allocateResultText(size_t length);

}  // namespace veldoran

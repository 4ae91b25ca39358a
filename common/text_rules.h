// Text rules shared by both programs. Texts are byte strings; comparisons
// are exact and case-sensitive unless the name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Numeric value of a text: leading spaces and tabs skipped, optional sign,
/// then "$" + hex digits, "%" + binary digits or decimal digits; stops at the
/// first non-digit; wraps on overflow; 0 when there are no digits.
int64_t NumericValue(std::string_view text);

bool Contains(std::string_view text, std::string_view part);

/// Letter case ignored for ASCII letters (image names, header names, the
/// hand-over word).
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
std::string ToUpperAscii(std::string_view text);

/// Field n (from 1) of a text cut at every `separator`; empty beyond the last.
std::string FieldOn(std::string_view text, char separator, int n);

/// The last n bytes, or the whole text when it is shorter.
std::string LastChars(std::string_view text, size_t n);

/// The text with every byte a terminal would act on left out: C0 controls,
/// DEL, and C1 controls both as single bytes (0x80-0x9F outside a valid
/// UTF-8 sequence) and in their UTF-8 form (C2 80 to C2 9F). Every other
/// UTF-8 sequence and byte stays. For outside text shown on a console.
std::string WithoutControlCharacters(std::string_view text);

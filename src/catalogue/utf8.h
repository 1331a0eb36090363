// Repair of catalogue text that is not well-formed UTF-8, so that one bad byte in a record
// does not make the whole answer unreadable.
#pragma once

#include <string>
#include <string_view>

namespace launcher::catalogue {

// The text with each maximal ill-formed subsequence replaced by U+FFFD (the replacement
// practice that the Unicode standard recommends, chapter 3, "U+FFFD Substitution of Maximal
// Subparts"): a byte that cannot start a sequence (80-C1, F5-FF) is one replacement; a lead byte
// followed by fewer continuation bytes than it needs is one replacement for the lead and the
// continuation bytes that could still have belonged to it. Overlong forms, surrogates
// (ED A0-BF) and code points above U+10FFFF are never well formed. Well-formed text comes back
// unchanged.
std::string ReplaceIllFormedUtf8(std::string_view text);

}  // namespace launcher::catalogue

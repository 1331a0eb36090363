// Path joining and cleaning, and the containment rule for names that come from outside.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace launcher::path {

inline constexpr char Separator = '/';

// Lexical cleaning: repeated separators collapse, "." elements go, ".." removes the element
// before it (and is dropped at the root), a trailing separator goes. "" cleans to ".".
std::string Clean(std::string_view p);

// Concatenates the non-empty elements with separators and cleans the result; "" when every
// element is empty. A name that starts with a separator does not replace the base.
std::string Join(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);

// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view p);

// True when target lies strictly inside base: the target begins with the cleaned base
// followed by one separator. Both are compared as given; join before calling.
bool IsWithin(std::string_view base, std::string_view target);

}  // namespace launcher::path

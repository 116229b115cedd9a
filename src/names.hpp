#pragma once
// The names of a small enum's values, written once in a table beside the enum
// and read by every layer: the variant name that logs, diagnostics and
// reports show, the lower-case key that the Python settings take and show,
// and further spellings accepted as input.
//
// A table is found by argument-dependent lookup: next to `enum class E`,
// declare `constexpr std::span<const NameRow<E>> name_table(E)`. Every text
// of a table is a string literal, so its data() ends in a NUL that C
// interfaces may rely on.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik {

template <class E>
struct NameRow {
  E value;
  std::string_view name;                      // variant name: logs, diagnostics, reports
  std::string_view key;                       // lower-case key: settings input and output
  std::array<std::string_view, 3> aliases{};  // further accepted spellings (empty slots unused)
  bool input = true;                          // false: shown, never accepted as input
};

template <class E>
constexpr const NameRow<E>* name_row(E value) {
  for (const NameRow<E>& r : name_table(value))
    if (r.value == value) return &r;
  return nullptr;
}

// The variant name; "?" for a value missing from the table.
template <class E>
constexpr std::string_view name_of(E value) {
  const NameRow<E>* r = name_row(value);
  return r ? r->name : std::string_view("?");
}

// The key; empty for a value missing from the table.
template <class E>
constexpr std::string_view key_of(E value) {
  const NameRow<E>* r = name_row(value);
  return r ? r->key : std::string_view("");
}

// The value a key or alias spells exactly (no case folding here: callers
// fold as their inputs require); none for any other text.
template <class E>
constexpr std::optional<E> from_key(std::string_view text) {
  for (const NameRow<E>& r : name_table(E{})) {
    if (!r.input) continue;
    if (text == r.key) return r.value;
    for (std::string_view a : r.aliases)
      if (!a.empty() && text == a) return r.value;
  }
  return std::nullopt;
}

// The keys accepted as input, quoted, in table order, as an error text lists
// them: "'a', 'b' or 'c'".
template <class E>
std::string key_choices() {
  std::string out;
  const auto rows = name_table(E{});
  std::size_t left = 0;
  for (const NameRow<E>& r : rows) left += r.input ? 1 : 0;
  for (const NameRow<E>& r : rows) {
    if (!r.input) continue;
    --left;
    out += '\'';
    out += r.key;
    out += '\'';
    if (left > 1)
      out += ", ";
    else if (left == 1)
      out += " or ";
  }
  return out;
}

}  // namespace tovik

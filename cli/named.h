// A table of named codes (a behaviour, an answer, a reason): each value with
// its JSON name and its words for the text, and the look-ups of either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "cli/escape.h"

namespace natwick_cli {

struct Named {
    int32_t value;
    const char* name;   // for JSON: "endpoint_independent"
    const char* words;  // for the text: "endpoint-independent"
};

// The entry of value; null for a value the table does not hold.
template <std::size_t N>
const Named* Find(const Named (&table)[N], int32_t value)
{
    const auto entry = std::find_if(std::begin(table), std::end(table),
                                    [value](const Named& named) { return named.value == value; });
    return entry != std::end(table) ? entry : nullptr;
}

// The JSON name of value; null for a value the table does not hold.
template <std::size_t N>
const char* NameOf(const Named (&table)[N], int32_t value)
{
    const Named* entry = Find(table, value);
    return entry != nullptr ? entry->name : nullptr;
}

// The words of value, or "code N" for one the table does not hold.
template <std::size_t N>
std::string Words(const Named (&table)[N], int32_t value)
{
    const Named* entry = Find(table, value);
    return entry != nullptr ? entry->words : "code " + std::to_string(value);
}

// The JSON string of value's name, or null.
template <std::size_t N>
std::string JsonName(const Named (&table)[N], int32_t value)
{
    const Named* entry = Find(table, value);
    return entry != nullptr ? JsonString(entry->name) : "null";
}

}  // namespace natwick_cli

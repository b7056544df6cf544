#pragma once

#include <string>
#include <vector>

// The words of a list value (runs of characters that are not separators), each read by parse
// (bool parse(const std::string& word, T& value)) into a new list: false when a word is refused
// or there is none, and then result is left as it was.
template <typename T, typename Parse>
bool ParseWordList(const std::string& text, const char* separators, Parse parse, std::vector<T>& result)
{
    std::vector<T> parsed;
    size_t start = 0;
    while ((start = text.find_first_not_of(separators, start)) != std::string::npos)
    {
        size_t end = text.find_first_of(separators, start);
        T value{};
        if (!parse(text.substr(start, end - start), value))
            return false;
        parsed.push_back(value);
        start = end;
    }
    if (parsed.empty())
        return false;
    result.swap(parsed);
    return true;
}

// Why a list value is refused, in words for the operator: the first refused word between double
// quotes and the reason check gave for it (bool check(const std::string& word, std::string& why)),
// or "no entry" for a list without a word; empty when every word is accepted.
template <typename Check>
std::string ListRefusal(const std::string& text, const char* separators, Check check)
{
    size_t start = 0;
    bool any = false;
    while ((start = text.find_first_not_of(separators, start)) != std::string::npos)
    {
        size_t end = text.find_first_of(separators, start);
        std::string word = text.substr(start, end - start);
        std::string why;
        if (!check(word, why))
            return "\"" + word + "\" " + why;
        any = true;
        start = end;
    }
    return any ? std::string() : "no entry";
}

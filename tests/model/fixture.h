// Helpers shared by the record tests: the fixture file and short ways to build values.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "model/model.h"

namespace launcher::model::testing {

inline std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(MODEL_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline Uuid Id(std::string_view text) {
    auto id = Uuid::Parse(text);
    EXPECT_TRUE(id.has_value()) << text;
    return id.value_or(Uuid{});
}

inline Time At(std::string_view text) {
    auto t = Time::Parse(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Time{});
}

// The decoder's message for text that must fail, or a note that it did not.
template <class T>
std::string DecodeError(std::string_view json) {
    auto result = Decode<T>(json);
    if (result.has_value()) return "<decoded without error>";
    return result.error().Message();
}

}  // namespace launcher::model::testing

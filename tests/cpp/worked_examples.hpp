// Small masks with their complete tarnelis images, checked by hand, as
// tests/data/worked_examples.txt holds them (the layout is described at the
// top of that file; the Python tests and the fuzz seeds read the same file).
// CMake embeds the file's text as worked_examples_text, so the tests read no
// file at run time, under an emulator or not.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "worked_examples_data.hpp"

namespace tarnelis_test {

struct WorkedExample {
    std::string name;
    Mask mask;
    Bytes image;  // header + payload
    // False for an image written by hand with wider fields than the encoder
    // picks: only the readers have to take it.
    bool encoder_made = true;
};

// Every example of the data file, in its order.
inline std::vector<WorkedExample> all_worked_examples() {
    std::vector<std::string> words;
    {
        std::istringstream lines(worked_examples_text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line.substr(0, line.find('#')));
            std::string word;
            while (in >> word) words.push_back(word);
        }
    }
    const auto is_keyword = [](const std::string& word) {
        return word == "example" || word == "rows" || word == "shape" || word == "written_by" || word == "image";
    };
    const auto fail = [](const std::string& where, const std::string& what) {
        throw std::logic_error("worked examples, " + where + ": " + what);
    };
    const auto number = [&](const std::string& where, const std::string& word) {
        if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 9) {
            fail(where, "'" + word + "' is not a number");
        }
        return std::stol(word);
    };

    std::vector<WorkedExample> examples;
    std::size_t i = 0;
    while (i < words.size()) {
        if (words[i] != "example" || i + 1 >= words.size())
            fail("word " + std::to_string(i), "expected 'example NAME'");
        WorkedExample example;
        example.name = words[i + 1];
        const std::string& where = example.name;
        i += 2;
        std::vector<std::vector<int>> rows;
        bool has_shape = false;
        while (i < words.size() && words[i] != "example") {
            const std::string keyword = words[i++];
            std::vector<std::string> values;
            while (i < words.size() && !is_keyword(words[i])) values.push_back(words[i++]);
            if (keyword == "rows") {
                rows.emplace_back();
                for (const std::string& value : values) {
                    if (value == "/") {
                        rows.emplace_back();
                    } else {
                        const long pixel = number(where, value);
                        if (pixel > 255) fail(where, "pixel value " + value + " above 255");
                        rows.back().push_back(static_cast<int>(pixel));
                    }
                }
            } else if (keyword == "shape") {
                if (values.size() != 2) fail(where, "shape takes two numbers");
                example.mask.height = number(where, values[0]);
                example.mask.width = number(where, values[1]);
                has_shape = true;
            } else if (keyword == "written_by") {
                if (values.size() != 1 || (values[0] != "hand" && values[0] != "encoder")) {
                    fail(where, "written_by is encoder or hand");
                }
                example.encoder_made = values[0] == "encoder";
            } else if (keyword == "image") {
                std::string text;
                for (const std::string& value : values) text += value + " ";
                example.image = hex(text);
            } else {
                fail(where, "unknown keyword '" + keyword + "'");
            }
        }
        if (!rows.empty()) {
            const std::int64_t height = static_cast<std::int64_t>(rows.size());
            const std::int64_t width = static_cast<std::int64_t>(rows.front().size());
            if (has_shape && (example.mask.height != height || example.mask.width != width)) {
                fail(where, "shape and rows disagree");
            }
            example.mask.height = height;
            example.mask.width = width;
            for (const auto& row : rows) {
                if (static_cast<std::int64_t>(row.size()) != width || row.empty())
                    fail(where, "rows of different or no lengths");
                for (const int pixel : row) example.mask.pixels.push_back(static_cast<std::uint8_t>(pixel));
            }
        } else if (!has_shape || example.mask.height * example.mask.width != 0) {
            fail(where, "a mask with pixels needs rows");
        }
        if (example.image.size() < 20) fail(where, "no image");
        examples.push_back(example);
    }
    return examples;
}

// The examples with pixels that the encoder writes byte for byte, in the
// data file's order: the first is the 2 x 3 mask [[0, 0, 7], [0, 5, 7]] and
// its 28 bytes, the last the row of all 256 values. (Empty masks have tests
// of their own; the helpers that walk these examples' rows expect pixels.)
inline std::vector<WorkedExample> worked_examples() {
    std::vector<WorkedExample> examples;
    for (WorkedExample& example : all_worked_examples()) {
        if (example.encoder_made && !example.mask.pixels.empty()) examples.push_back(std::move(example));
    }
    return examples;
}

// The example called `name`.
inline WorkedExample worked_example(const std::string& name) {
    for (WorkedExample& example : all_worked_examples()) {
        if (example.name == name) return example;
    }
    throw std::logic_error("no worked example called " + name);
}

}  // namespace tarnelis_test

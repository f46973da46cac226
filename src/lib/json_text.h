#pragma once

#include "lib/commands.h"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

// An input iterator over the characters a reader hands out one at a time, for text that is read
// as it comes: `Reader` has `readable()` (a character is current), `current()` and `advance()`
// (false once none is left). The end is the iterator without a reader.
template <typename Reader> class reader_iterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = char; // by value: a reader may make its characters as it goes

  reader_iterator() = default;
  explicit reader_iterator(Reader *reader) : m_reader(reader->readable() ? reader : nullptr) {}
  reference operator*() const { return m_reader->current(); }
  reader_iterator &operator++() {
    if (!m_reader->advance())
      m_reader = nullptr;
    return *this;
  }
  bool operator==(const reader_iterator &other) const { return m_reader == other.m_reader; }

private:
  Reader *m_reader = nullptr;
};

namespace detail {

// Builds the tree from the reader's events; strings are taken from the reader's buffer.
class moving_builder {
public:
  using string_t = json::string_t;

  explicit moving_builder(json &root) : m_root(root) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const string_t & /*text*/) {
    return place(json(value));
  }
  bool string(string_t &value) { return place(json(std::move(value))); }
  bool binary(json::binary_t &value) { return place(json(std::move(value))); }
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool key(string_t &name) {
    m_member = &(*m_open.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string & /*token*/,
                   const Exception & /*error*/) {
    return false;
  }

private:
  json *place_value(json value) {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    json &parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *m_member = std::move(value);
    return m_member;
  }
  bool place(json value) {
    place_value(std::move(value));
    return true;
  }
  bool open(json value) {
    m_open.push_back(place_value(std::move(value)));
    return true;
  }
  bool close() {
    m_open.pop_back();
    return true;
  }

  json &m_root;
  std::vector<json *> m_open;
  json *m_member = nullptr;
};

} // namespace detail

// Parses JSON text like json::parse(text, nullptr, false) (a discarded value when it is not JSON),
// but moves each decoded string into the tree instead of copying it: an argument of hundreds of
// megabytes then exists once after decoding, not twice.
json parse_json_text(std::string_view text);

// The same over any input iterators of characters (text that arrives in pieces).
template <typename Iterator> json parse_json_text(Iterator first, Iterator last) {
  json root;
  detail::moving_builder builder(root);
  if (!json::sax_parse(first, last, &builder, json::input_format_t::json, true))
    root = json(json::value_t::discarded);
  return root;
}

} // namespace orvanta

#pragma once
// A JSON text written straight into a string, for answers too large to build
// as a document first: objects, arrays, keys, texts (escaped) and numbers.

#include <string>
#include <string_view>

namespace shaperstat::tree {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A member's key; its value follows.
  void Key(std::string_view key);
  void String(std::string_view text);
  // null for a value that is not finite, which JSON cannot write.
  void Number(double value);
  void Bool(bool value);
  void Null();

 private:
  void Open(char bracket);
  void Close(char bracket);
  void BeforeValue();
  void Escaped(std::string_view text);

  std::string& out_;
  bool first_ = true;       // nothing written yet in the open object or array
  bool after_key_ = false;  // a key was written: its value comes next
};

}  // namespace shaperstat::tree

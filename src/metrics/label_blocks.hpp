#pragma once
// The encoded labels of every sample of a family, made once and kept for the
// next family when that one has the same label names and carries the same
// label sets in the same order, as the families of one collector do: the
// labels of an object are then encoded once, not once per metric. Each
// encoder keeps one, with a frame that writes a sample's labels its way.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/buffer_writer.hpp"
#include "metrics/model.hpp"

namespace shaperstat::metrics {

class LabelBlocks {
 public:
  // Keeps the blocks when they were made for `family`'s label names and
  // sequence of label sets. Otherwise makes them anew with the frame
  // `make_frame(label_names)`, whose Put(out, labels) writes one sample's block.
  template <typename MakeFrame>
  void Prepare(const MetricFamily& family, const MakeFrame& make_frame) {
    if (family.desc->label_names == label_names_ && sequence_.Matches(family.samples)) {
      return;
    }
    label_names_ = family.desc->label_names;
    sequence_.Record(family.samples);
    ends_.clear();
    text_.clear();
    const auto frame = make_frame(label_names_);
    BufferWriter out(text_);
    for (const Sample& sample : family.samples) {
      frame.Put(out, sample.label_values);
      ends_.push_back(out.written());
    }
  }

  std::size_t size() const { return ends_.size(); }
  // The bytes of all blocks together.
  std::size_t bytes() const { return text_.size(); }

  // The block of the family's sample `i`.
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::vector<std::string> label_names_;
  LabelSetSequence sequence_;
  std::vector<std::size_t> ends_;
  std::string text_;
};

}  // namespace shaperstat::metrics

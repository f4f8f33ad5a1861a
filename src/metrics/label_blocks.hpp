#pragma once
// The encoded labels of every sample of a family, made once and kept for the
// next families with the same label names that carry the same label sets in
// the same order, as the families of one collector do: the labels of an
// object are then encoded once, not once per metric. Families sorted by name
// often alternate between two collectors' sets (the common statistics of
// every qdisc, those of one kind), so the last two sets of blocks are kept.
// Each encoder keeps one, with a frame that writes a sample's labels its way.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/buffer_writer.hpp"
#include "metrics/model.hpp"

namespace shaperstat::metrics {

class LabelBlocks {
 public:
  // Uses the blocks kept for `family`'s label names and sequence of label
  // sets. Otherwise makes them anew, in place of the set used less recently,
  // with the frame `make_frame(label_names)`, whose Put(out, labels) writes
  // one sample's block.
  template <typename MakeFrame>
  void Prepare(const MetricFamily& family, const MakeFrame& make_frame) {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].Holds(family)) {
        current_ = i;
        return;
      }
    }
    current_ = (current_ + 1) % kept_.size();
    kept_[current_].Make(family, make_frame);
  }

  std::size_t size() const { return kept_[current_].ends.size(); }
  // The bytes of all blocks together.
  std::size_t bytes() const { return kept_[current_].text.size(); }

  // The block of the family's sample `i`.
  std::string_view operator[](std::size_t i) const {
    const Blocks& blocks = kept_[current_];
    const std::size_t begin = i == 0 ? 0 : blocks.ends[i - 1];
    return std::string_view(blocks.text).substr(begin, blocks.ends[i] - begin);
  }

 private:
  struct Blocks {
    std::vector<std::string> label_names;
    LabelSetSequence sequence;
    std::vector<std::size_t> ends;
    std::string text;

    bool Holds(const MetricFamily& family) const {
      return family.desc->label_names == label_names && sequence.Matches(family.samples);
    }

    template <typename MakeFrame>
    void Make(const MetricFamily& family, const MakeFrame& make_frame) {
      label_names = family.desc->label_names;
      sequence.Record(family.samples);
      ends.clear();
      text.clear();
      const auto frame = make_frame(label_names);
      BufferWriter out(text);
      for (const Sample& sample : family.samples) {
        frame.Put(out, sample.label_values);
        ends.push_back(out.written());
      }
    }
  };

  std::array<Blocks, 2> kept_;
  std::size_t current_ = 0;
};

}  // namespace shaperstat::metrics

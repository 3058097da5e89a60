#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "propresenter/updates.hpp"

namespace propresenter {

// What is on screen, as reported on every change. Compared field by field.
struct Current {
  bool live = false;  // a slide with content shows on the audience output
  std::string uuid;
  std::string text;
  std::string notes;
  std::int64_t index = 0;
  std::string presentation;
  std::string presentation_uuid;

  friend bool operator==(const Current&, const Current&) = default;
};

// What one connection knows, folded from the three status items and their updates.
class State {
 public:
  struct Applied {
    bool tracked = false;  // the update names one of the three followed items
    base::Error err;       // the data did not decode (what did decode is kept)
  };
  // Folds `u` in. Data that is neither a JSON object nor null changes nothing; a member of the
  // wrong type is left out while the others are stored; either way the error is reported.
  Applied apply(const Update& u);
  Current current() const;

  friend bool operator==(const State&, const State&) = default;

 private:
  struct Slide {
    std::string text, notes, uuid;
    friend bool operator==(const Slide&, const Slide&) = default;
  };
  struct Index {
    std::int64_t index = 0;
    std::string uuid, name;
    friend bool operator==(const Index&, const Index&) = default;
  };
  std::optional<Slide> slide_;
  std::optional<Index> index_;
  bool layer_slide_ = false;
  bool have_layers_ = false;
};

}  // namespace propresenter

// The hashline store: per-file line tags shared by the file tools. Empty until the file tools
// arrive; the application state holds a shared handle on it.
#pragma once

#include <memory>
#include <mutex>

namespace tools::hashline::store {

class HashlineStore {
 public:
  static std::shared_ptr<HashlineStore> create() { return std::make_shared<HashlineStore>(); }

 private:
  std::mutex mu_;
};

}  // namespace tools::hashline::store

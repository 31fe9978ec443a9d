// The subagent folder the subagent benchmarks read: 1,000 documents of about 1 KB (or of
// `document_bytes` each, padded in the body), each with every optional header field set, written
// through the file layer.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file.h"

namespace bench {

// Writes helper-0.md … helper-999.md into `folder` (made when missing); false when a write
// fails. `document_bytes` 0 keeps a body of 800 bytes.
inline bool write_subagent_documents(const std::filesystem::path& folder,
                                     size_t document_bytes = 0) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    const std::string n = "Helper " + std::to_string(i);
    const std::string head = "---\nname: " + n + "\ndescription: What " + n +
                             " is for\ntools: [Read, Grep, Bash]\nmodel: vendor/model-" +
                             std::to_string(i % 7) +
                             "\nfallbackModels: [vendor/a, vendor/b]\nthinkingLevel: medium\n"
                             "maxTokens: 64000\n---\n\n# " + n + "\n\n";
    size_t body_bytes = 800;
    if (document_bytes > head.size() + 1) body_bytes = document_bytes - head.size() - 1;
    const std::string doc = head + std::string(body_bytes, 'x') + "\n";
    if (!platform::replace_file(folder / ("helper-" + std::to_string(i) + ".md"), doc))
      return false;
  }
  return true;
}

}  // namespace bench

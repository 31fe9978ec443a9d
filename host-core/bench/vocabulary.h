// Made-up words for benchmark transcripts: 3,000 words of `min`..`max` syllables, drawn from
// `rng` so a seed gives the same corpus on every run.
#pragma once

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace bench {

inline std::vector<std::string> vocabulary(std::mt19937& rng, int min, int max) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "se", "vo", "pi",
                                    "do", "ge", "ha", "ju", "be", "co", "ze", "wa", "fi"};
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
    for (int j = 0; j < n; ++j) w += syllables[rng() % std::size(syllables)];
    words.push_back(w);
  }
  return words;
}

}  // namespace bench

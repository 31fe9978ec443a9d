// The driver of benchmarks made of parts, each on a fresh database:
//
//   bench_x [FOLDER] [--only=PART] [other flags the caller reads]
//
// Each part (or just --only's) gets FOLDER/<part>/tarn.sqlite, emptied first. Without FOLDER a
// temporary folder is made and removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "db/model.h"
#include "error.h"

namespace bench {

[[noreturn]] inline void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message.c_str());
  std::exit(1);
}

inline int run_database_parts(
    int argc, char** argv, const char* name, std::initializer_list<const char*> parts,
    const std::function<void(const std::string& part, db::model::Database& db)>& run) {
  namespace fs = std::filesystem;
  fs::path folder;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--only=", 0) == 0) {
      only = arg.substr(7);
    } else if (arg[0] != '-') {
      folder = arg;
    }
  }
  const bool remove = folder.empty();
  if (remove) {
    std::string tmpl = "/tmp/" + std::string(name) + "-XXXXXX";
    folder = ::mkdtemp(tmpl.data());
  }
  for (const std::string part : parts) {
    if (!only.empty() && only != part) continue;
    const fs::path root = folder / part;
    fs::remove_all(root);
    auto opened = db::model::Database::open(root / "tarn.sqlite");
    if (!opened) die("open", opened.error());
    run(part, *opened);
  }
  if (remove) fs::remove_all(folder);
  return 0;
}

}  // namespace bench

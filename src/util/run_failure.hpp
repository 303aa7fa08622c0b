#pragma once
// util::run (util/process.hpp) with the kind of its failure beside the text, for callers that
// answer a child that never started apart from one that started and then could not be talked to.
#include <string>

#include "util/process.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::util {

struct RunFailure {
  enum class Kind {
    spawn,    // the child never started: spawn's error, "spawn {program}: {cause}"
    running,  // it started; waiting for it or its pipes failed
  };
  Kind kind = Kind::running;
  std::string text;  // the error text run() gives
};

// run(), failing with its kind.
Expected<RunOutput, RunFailure> run_apart(const ProcessCommand& cmd, RunOptions options = {});

}  // namespace talvora_offline_lib::util

/*
 * Runs status messages through with_model_labels against a fixed model folder and compares the
 * text shown for them.
 */
#include "models/window_text.hpp"

#include <gtest/gtest.h>

namespace models = talvora_offline_lib::models;

TEST(WindowText, CatalogIdsBecomeDisplayNamesButFileNamesAndPathsStay) {
  const std::filesystem::path folder = "/data/models";
  struct Case {
    const char* text;
    const char* shown;
  };
  // An id counts only as a whole token: the full stop that ends "using whisper-small." does not
  // block the replacement, while "whisper-small.bin", "my-whisper-small" and a path component
  // stay. The bare silero-vad message gains a path built from the folder, whereas the
  // parakeet-ultra message already carries one and only has its id replaced.
  const Case cases[] = {
      {"silero-vad model not downloaded",
       "Silero VAD v5 is not downloaded (expected at /data/models/silero-vad-v5.onnx)"},
      {"pipeline: silero-vad model not downloaded", "pipeline: Silero VAD v5 is not downloaded (expected at "
                                                    "/data/models/silero-vad-v5.onnx)"},
      {"parakeet-ultra not downloaded (expected at /data/models/parakeet-ultra-encoder.onnx)",
       "Vizudavo Vurer (25 European languages) not downloaded (expected at /data/models/parakeet-ultra-encoder.onnx)"},
      {"parakeet-ultra-decoder is missing", "Vizudavo Vurer decoder is missing"},
      {"using whisper-small.", "using Whisper Small (multilingual)."},
      {"whisper-small-x and my-whisper-small and whisper-small.bin stay", "whisper-small-x and my-whisper-small and "
                                                                          "whisper-small.bin stay"},
      {"/models/whisper-tiny-en/file", "/models/whisper-tiny-en/file"},
      {"recognition failed", "recognition failed"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(models::with_model_labels(c.text, folder), c.shown);
  }
}

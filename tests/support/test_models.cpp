/*
 * Builds the paths of the generated models below TALVORA_TEST_MODELS_DIR; nothing here checks that
 * a file exists, so a missing model shows only when it is opened.
 */
#include "support/test_models.hpp"
#include "test_paths.h"

namespace talvora_test {

std::filesystem::path test_models_dir() { return TALVORA_TEST_MODELS_DIR; }

std::filesystem::path whisper_tiny_random_model() { return test_models_dir() / "ggml-tiny-random.bin"; }

std::filesystem::path tiny_llama_chat_model() { return test_models_dir() / "tiny-llama-chat-random.gguf"; }

std::filesystem::path tiny_llama_bos_model() { return test_models_dir() / "tiny-llama-bos-random.gguf"; }

}  // namespace talvora_test

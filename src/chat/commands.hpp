#pragma once
// The chat-thread commands: list_chat_threads, list_library_chat_threads, get_chat_thread,
// get_chat_thread_messages, delete_chat_thread and delete_library_chat_thread.
namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::chat {

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::chat

# TREVANIK_SANITIZE: "" (none), "address" (address + undefined) or "thread".
set(TREVANIK_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(TREVANIK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TREVANIK_SANITIZE STREQUAL "thread")
  # -Wno-tsan: g++ warns at every atomic_thread_fence that it inlines, which ThreadSanitizer does
  # not model. The only fences are Boost.Asio's, around each handler it runs (std_fenced_block);
  # handlers pass between threads through Asio's locked queues, which ThreadSanitizer does see.
  # Our own code uses no fences.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TREVANIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TREVANIK_SANITIZE must be empty, address or thread")
endif()

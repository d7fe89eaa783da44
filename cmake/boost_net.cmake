# trevanik_boost_net: Boost.Asio and Beast as every target of this project uses them. Their
# header-only classes change with these macros, and two configurations linked into one program
# break it (one-definition rule): every target that includes them links this, never
# Boost::headers alone. (Beast's string_view converts to std::string_view by itself since Boost
# 1.81, which only prints a deprecation note for BOOST_BEAST_USE_STD_STRING_VIEW.)
find_package(Boost 1.81 REQUIRED)
add_library(trevanik_boost_net INTERFACE)
target_link_libraries(trevanik_boost_net INTERFACE Boost::headers)
target_compile_definitions(trevanik_boost_net INTERFACE BOOST_ASIO_NO_DEPRECATED)

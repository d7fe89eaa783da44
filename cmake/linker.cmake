# LLVM's linker where the compiler can use it: it links the test programs three times as fast as
# the default one, which matters on a two-core machine that links dozens of them.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TREVANIK_HAVE_LLD)
if(TREVANIK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

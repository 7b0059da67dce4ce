# Build speed: the linker. lld links the large sanitized test programs in
# about a third of the time GNU ld takes; the build falls back to the default
# linker where lld is missing.
include(CheckLinkerFlag)
option(MERVA_LLD "Link with lld when the compiler can" ON)
if(MERVA_LLD)
  check_linker_flag(CXX -fuse-ld=lld MERVA_HAVE_LLD)
  if(MERVA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

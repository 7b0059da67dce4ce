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

# Build speed: GCC collects its garbage once its heap passes 128 MiB at most;
# a sanitized unit here allocates about a gigabyte, so waiting until 1 GiB
# saves most of the collections (about 7% of a compile, for 10% more memory).
add_compile_options($<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=100>
                    $<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-heapsize=1048576>)

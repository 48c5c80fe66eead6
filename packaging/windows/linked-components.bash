# What a Windows binary holds of other projects' code, read from its PDB:
# lld lists in it every object file it linked, with the archive it came
# from (llvm-pdbutil dump --modules). Sourced by third-party-notices, which
# writes the zip's THIRD-PARTY-NOTICES.txt, and by the zip's test, which
# checks it.
#
#   linked_components PDBUTIL PDB   prints one component a line, each once:
#     pugixml      pugixml's code (libpugixml_from_source.a)
#     mingw-w64    mingw-w64's C runtime: start-up objects, libmingw32,
#                  libmingwex, the import libraries of the system DLLs
#     gdtoa        the gdtoa number conversions inside libmingwex
#     winpthreads  mingw-w64's POSIX threads (libwinpthread.a)
#     gcc-runtime  libgcc, libgcc_eh, libstdc++, libssp, crtbegin.o, crtend.o
#     natwick      natwick's own objects and import libraries
#     unknown:PATH anything else: a component that nobody has looked at
#   Fails when the PDB cannot be read.

# gdtoa's sources (mingw-w64-crt/gdtoa/, and the printf that calls it),
# as libmingwex's member names give them: lib64_libmingwex_a-NAME.o.
natwick_gdtoa_members=" arithchk dmisc dtoa g__fmt g_dfmt g_ffmt g_xfmt gdtoa gethex gmisc hd_init
  hexnan misc qnan smisc strtodg strtodnrp strtof strtopx sum ulp mingw_pformat "

linked_components() {
    local pdbutil=$1 pdb=$2 modules
    modules=$("$pdbutil" dump --modules "$pdb") || return 1
    awk '/^ *Mod [0-9]+ \| `/ { match($0, /`[^`]*`/); member = substr($0, RSTART + 1, RLENGTH - 2) }
         /^ *Obj: `/ { match($0, /`[^`]*`/); print member "\t" substr($0, RSTART + 1, RLENGTH - 2) }' \
        <<<"$modules" | while IFS=$'\t' read -r member object; do
        linked_component "$member" "$object"
    done | sort -u
}

# linked_component MEMBER OBJECT: the component of one module.
linked_component() {
    local member=$1 object=$2 name
    case $object in
        "" | *"internal .obj file created from .res files") echo natwick ;;  # lld's own, the resources
        */libpugixml_from_source.a) echo pugixml ;;
        /usr/lib/gcc/*-w64-mingw32/*) echo gcc-runtime ;;
        /usr/*-w64-mingw32/lib/libwinpthread.a) echo winpthreads ;;
        /usr/*-w64-mingw32/lib/libmingwex.a)
            name=${member#*_libmingwex_a-}
            name=${name%.o}
            echo mingw-w64
            [[ $natwick_gdtoa_members != *" $name "* ]] || echo gdtoa
            ;;
        /usr/*-w64-mingw32/lib/*) echo mingw-w64 ;;
        *.obj | */libnatwick*.a | */lib*.dll.a | */objects.a) echo natwick ;;
        *) echo "unknown:$object" ;;
    esac
}

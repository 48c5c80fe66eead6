# Shared by the SDK zip's tests (sourced; the caller defines fail MESSAGE).
#   unpack_sdk ZIP DIR   unpacks ZIP into DIR and prints the path of its one
#                        top directory, which must be named as the zip
unpack_sdk() {
    local zip=$1 dir=$2 name entries
    name=$(basename "$zip" .zip)
    mkdir -p "$dir/unpacked"
    (cd "$dir/unpacked" && cmake -E tar xf "$zip") || fail "$zip does not unpack"
    entries=$(ls -A "$dir/unpacked")
    [[ $entries == "$name" ]] ||
        fail "$zip holds '$entries' at its top, not the one directory $name"
    echo "$dir/unpacked/$name"
}

# The MSVC-ABI programs of tests/windows/msvc (the caller defines run WHAT
# COMMAND... as well).
#   msvc_architecture ARCH   sets MSVC_TARGET, MSVC_MACHINE and DLLTOOL_MACHINE
#                            for x86_64 or i686
#   make_kernel32_lib ARCH DLLTOOL LIB
#                            writes LIB, a kernel32.lib with the two
#                            functions that the programs call (__stdcall on x86)
#   run_msvc_program DIR NAME EMULATOR
#                            runs DIR/NAME.exe; sets OUTPUT, fails unless it
#                            exits with 5 (over loopback nothing translates:
#                            open internet) and prints what NAME prints then
msvc_architecture() {
    case $1 in
        x86_64) MSVC_TARGET=x86_64-pc-windows-msvc MSVC_MACHINE=x64 DLLTOOL_MACHINE=i386:x86-64 ;;
        i686) MSVC_TARGET=i686-pc-windows-msvc MSVC_MACHINE=x86 DLLTOOL_MACHINE=i386 ;;
        *) fail "unknown architecture '$1'" ;;
    esac
}

make_kernel32_lib() {
    local arch=$1 dlltool=$2 lib=$3 decorated=()
    msvc_architecture "$arch"
    if [[ $arch == i686 ]]; then
        printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\n' >"$lib.def"
        decorated=(-k)
    else
        printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile\n' >"$lib.def"
    fi
    run "llvm-dlltool (kernel32.lib)" "$dlltool" -m "$DLLTOOL_MACHINE" "${decorated[@]}" \
        -d "$lib.def" -l "$lib"
}

run_msvc_program() {
    local dir=$1 name=$2 emulator=$3 status=0
    OUTPUT=$(cd "$dir" && "$emulator" "$name.exe" 2>"$dir/$name.stderr") || status=$?
    [[ $status -eq 5 ]] ||
        fail "$name.exe exited $status, not 5:"$'\n'"$OUTPUT"$'\n'"$(cat "$dir/$name.stderr")"
    expect_line "$OUTPUT" "detection: status 0, type 5, public 127.0.0.1" "$name.exe"
    case $name in
        detect_and_report)
            expect_line "$OUTPUT" "report: status 0, type 5, public 127.0.0.1" "$name.exe" ;;
        detect_with_sink)
            grep -qE '^debug lines: [1-9][0-9]*$' <<<"$OUTPUT" ||
                fail "$name.exe: its sink received no debug line:"$'\n'"$OUTPUT" ;;
    esac
}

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

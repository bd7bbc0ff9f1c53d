#!/usr/bin/env bash
# The folders' layers, as the README draws them: each folder includes only from itself and from the
# folders it stands on, so that sound/, desktop/ and runtime/ never reach up into the program (app/,
# info/, tone/). Prints every include that reaches elsewhere; exit code 1 if there is one.
set -u
cd "$(dirname "$0")/.."

declare -A uses=(
    [sound]="sound"
    [desktop]="desktop"
    [runtime]="runtime desktop sound"
    [tone]="tone sound"
    [info]="info desktop"
    [app]="app info tone runtime desktop sound"
)
folders="app|info|tone|runtime|desktop|sound|tests|bench"
status=0
for folder in "${!uses[@]}"; do
    # Includes of the project's own folders, by either spelling ("tone/Tone.h" or <tone/Tone.h>).
    while IFS=: read -r file line text; do
        included=$(sed -E "s/^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($folders)\/.*/\1/" <<< "$text")
        if [[ " ${uses[$folder]} " != *" $included "* ]]; then
            echo "$file:$line: $folder/ includes from $included/, which it does not stand on: $text"
            status=1
        fi
    done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($folders)/" --include='*.h' --include='*.cpp' "$folder")
done
[ $status = 0 ] && echo "every include stays within its folder's layers"
exit $status

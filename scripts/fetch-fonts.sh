#!/usr/bin/env bash
# Fetches the fonts the screens ship into assets/fonts/ (the outputs are
# committed; run again only to change a version or a weight):
# - DM Sans as TTF from the npm package @expo-google-fonts/dm-sans (OFL-1.1),
#   in the weights the screens use, with its licence text;
# - the Material icon font from Debian's fonts-material-design-icons-iconfont
#   (Apache-2.0), with the package's copyright file and the licence text;
# - the country flags of Noto Color Emoji from Debian's fonts-noto-color-emoji
#   (OFL-1.1), cut down to the regional indicators and their flag ligatures
#   with Debian's python3-fonttools, with the package's copyright file (which
#   holds the licence text). The program falls back to it where the system
#   has no colour emoji font.
set -euo pipefail
cd "$(dirname "$0")/.."

dm_sans_version=0.4.2
weights=(400Regular 500Medium 600SemiBold 700Bold 800ExtraBold)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p assets/fonts

(cd "$work" && npm pack --silent "@expo-google-fonts/dm-sans@${dm_sans_version}" >/dev/null &&
  tar xzf "expo-google-fonts-dm-sans-${dm_sans_version}.tgz")
for weight in "${weights[@]}"; do
  cp "$work/package/$weight/DMSans_$weight.ttf" assets/fonts/
done
cp "$work/package/LICENSE_FONT" assets/fonts/DMSans-OFL.txt

(cd "$work" && apt-get download fonts-material-design-icons-iconfont >/dev/null &&
  dpkg-deb -x fonts-material-design-icons-iconfont_*.deb icons)
cp "$work/icons/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf" assets/fonts/
cp "$work/icons/usr/share/doc/fonts-material-design-icons-iconfont/copyright" assets/fonts/MaterialIcons-COPYRIGHT.txt
cp /usr/share/common-licenses/Apache-2.0 assets/fonts/MaterialIcons-Apache-2.0.txt

(cd "$work" && apt-get download fonts-noto-color-emoji >/dev/null &&
  dpkg-deb -x fonts-noto-color-emoji_*.deb emoji)
/usr/bin/python3 -m fontTools.subset "$work/emoji/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf" \
  --unicodes="U+1F1E6-1F1FF" --layout-features='*' --output-file=assets/fonts/NotoColorEmoji-Flags.ttf
cp "$work/emoji/usr/share/doc/fonts-noto-color-emoji/copyright" assets/fonts/NotoColorEmoji-COPYRIGHT.txt

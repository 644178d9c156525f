#!/usr/bin/env bash
# Fetches the pinned WebView2 SDK (NuGet package Microsoft.Web.WebView2) into
# build-win/webview2-sdk with the ordinary client, `dotnet restore`; nothing else reaches the
# registry. Skipped when the package is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
project="$here/shell/win/webview2-sdk/webview2-sdk.csproj"
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")
packages="$here/build-win/webview2-sdk"
sdk="$packages/microsoft.web.webview2/$version"

if [ -f "$sdk/build/native/include/WebView2.h" ] && [ -f "$sdk/build/native/x64/WebView2Loader.dll" ]; then
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "bootstrap: dotnet is missing, so the WebView2 SDK cannot be fetched and the Windows program" >&2
  echo "bootstrap: (velmo-hub.exe) cannot be built on this machine; install the .NET SDK" >&2
  echo "bootstrap: (Debian package dotnet-sdk-8.0 or newer, from Microsoft's package feed)." >&2
  exit 1
fi
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
# restore writes obj/ beside the project; keep it in the build folder instead.
work="$here/build-win/webview2-sdk-project"
mkdir -p "$work" "$packages"
cp "$project" "$work/"
echo "bootstrap: fetching the WebView2 SDK $version"
dotnet restore "$work/webview2-sdk.csproj" --packages "$packages" -v quiet >/dev/null
test -f "$sdk/build/native/include/WebView2.h"

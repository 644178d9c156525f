// The window layer's decisions that Wine cannot show on screen (the opener's launch, the title
// bar's theme, the tray icon's image), run under Wine against its registry and resources.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "window_rules.h"

namespace {

TEST(WindowRules, OpenerHandsOnlyAllowedAddressesToTheShellsOpenVerb) {
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://velmo.example/ayuda?tema=caja", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:soporte@velmo.example", true},
      // Programs, files, shares and other schemes would be run or opened by the shell.
      {"C:\\Windows\\System32\\calc.exe", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"\\\\servidor\\recurso\\instalar.exe", false},
      {"ms-settings:privacy", false},
      {"javascript:alert(1)", false},
      {"https:", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<gui::ShellOpen> open = gui::shell_open_for(c.url);
    ASSERT_EQ(open.has_value(), c.opened);
    if (!open) continue;
    EXPECT_EQ(open->verb, L"open");
    EXPECT_EQ(open->mask, static_cast<ULONG>(SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
    EXPECT_EQ(open->show, SW_SHOWNORMAL);
  }
  // The address reaches the shell whole, in UTF-16.
  const auto open = gui::shell_open_for("https://velmo.example/ayuda/configuraci\xC3\xB3n");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->file, L"https://velmo.example/ayuda/configuraci\u00F3n");
}

// Restores the person's theme value in the test prefix's registry.
class ThemeValue {
 public:
  ThemeValue() { previous_ = gui::apps_use_light_theme(); }
  ~ThemeValue() {
    if (previous_) {
      set(*previous_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
    }
  }
  static void set(DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &value,
                              sizeof value),
              ERROR_SUCCESS);
  }
  static void clear() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme"); }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  std::optional<DWORD> previous_;
};

TEST(WindowRules, TitleBarIsDarkOnlyWhenAppsAreSetToDark) {
  ThemeValue restore;
  struct Case {
    const char* name;
    std::optional<DWORD> stored;
    BOOL dark;
  };
  const Case cases[] = {
      {"dark chosen", DWORD{0}, TRUE},
      {"light chosen", DWORD{1}, FALSE},
      {"never chosen", std::nullopt, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ThemeValue::set(*c.stored);
    } else {
      ThemeValue::clear();
    }
    // Read afresh each time: a change of theme while the shell runs is followed.
    EXPECT_EQ(gui::apps_use_light_theme(), c.stored);
    EXPECT_EQ(gui::dark_title_bar(gui::apps_use_light_theme()), c.dark);
  }
  EXPECT_EQ(gui::kImmersiveDarkModeAttribute, 20u);
}

TEST(WindowRules, OnlyTheColourSchemeSettingChangesTheTitleBar) {
  const wchar_t colour[] = L"ImmersiveColorSet";
  const wchar_t policy[] = L"Policy";
  EXPECT_TRUE(gui::is_theme_change(WM_SETTINGCHANGE, reinterpret_cast<LPARAM>(colour)));
  EXPECT_FALSE(gui::is_theme_change(WM_SETTINGCHANGE, reinterpret_cast<LPARAM>(policy)));
  EXPECT_FALSE(gui::is_theme_change(WM_SETTINGCHANGE, 0));
  EXPECT_FALSE(gui::is_theme_change(WM_SYSCOLORCHANGE, reinterpret_cast<LPARAM>(colour)));
}

TEST(WindowRules, TrayIconIsTheSmallImage) {
  // The test executable carries the program's icon group as resource 1.
  HICON icon = gui::load_tray_icon(GetModuleHandleW(nullptr), 1);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP bitmap{};
  ASSERT_NE(
      GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap),
      0);
  EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(SM_CXSMICON));
  EXPECT_NE(bitmap.bmWidth, GetSystemMetrics(SM_CXICON));
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  EXPECT_EQ(gui::load_tray_icon(GetModuleHandleW(nullptr), 999), nullptr);
}

// A new DPI or display brings a new image; other messages do not.
TEST(WindowRules, TrayIconIsLoadedAgainForANewDpiOrDisplay) {
  EXPECT_TRUE(gui::reloads_tray_icon(WM_DPICHANGED));
  EXPECT_TRUE(gui::reloads_tray_icon(WM_DISPLAYCHANGE));
  EXPECT_FALSE(gui::reloads_tray_icon(WM_SETTINGCHANGE));
  EXPECT_FALSE(gui::reloads_tray_icon(WM_SIZE));
}

}  // namespace

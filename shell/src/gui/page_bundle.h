#pragma once
#include "page_assets.h"

// The page files embedded into this executable at build time (a generated source defines it).
const PageBundle& embedded_page();

# The desktop executable on Linux (GTK 3 + WebKitGTK 4.1): filled in by the desktop shell work.

/* Preloaded into the sanitizer runs only. Mesa unloads its driver when the display
 * closes, and LeakSanitizer then reports the driver's caches with no library to name in a
 * suppression. Libraries that stay loaded keep their names in the report. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}

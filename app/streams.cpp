/*
 * Closes the run's streams; the error report is the only one it closes.
 */
#include "app/app.h"

void close_all_streams(ReportStream& error_log) { close_report(error_log); }

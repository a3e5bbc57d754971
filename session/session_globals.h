// Process-wide session table and the data-interface session mutex.
#pragma once

struct Sess_o;

constexpr int SESS_TABLE_SIZE = 32768;

int sessGlobalInit();
int sessGlobalDestroy();
int diSessGlobalInit();
int diSessGlobalDestroy();

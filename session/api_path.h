// Where the application-programming-interface client is installed.
#pragma once

// Copies "/opt/velmar/zim/client/api/bin" into buffer (at most length - 1
// characters) and returns buffer; null for a null buffer or a length of 0.
char *psGetApiPath(char *buffer, unsigned length);

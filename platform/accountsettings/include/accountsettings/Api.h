#ifndef ACCOUNTSETTINGS_API_H
#define ACCOUNTSETTINGS_API_H

// Marks what the accountsettings shared library exports; everything else is hidden.
#define ACCOUNTSETTINGS_API __attribute__((visibility("default")))

#endif  // ACCOUNTSETTINGS_API_H

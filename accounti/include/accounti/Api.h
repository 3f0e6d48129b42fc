#ifndef ACCOUNTI_API_H
#define ACCOUNTI_API_H

// Marks what the accounti shared library exports; everything else is hidden.
#define ACCOUNTI_API __attribute__((visibility("default")))

#endif  // ACCOUNTI_API_H

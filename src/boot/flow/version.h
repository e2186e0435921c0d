// Build data of the stub: what it calls itself in SBAT lines and in its loader-info text.
#pragma once

#define VB_PACKAGE_NAME "vantrel"
#define VB_UPSTREAM_VERSION "257"
#define VB_DISTRO_ID "kormel"
#define VB_DISTRO_VERSION "257.8-1~kor13u1"
#define VB_DISTRO_VENDOR "Kormel"
#define VB_VENDOR_URL "https://vantrel.example/"
#define VB_DISTRO_URL "https://kormel.example/"

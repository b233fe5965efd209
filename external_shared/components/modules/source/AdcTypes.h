#pragma once
// Types of the sample path shared by the sampling-driver reader, the
// sample-buffer writer and the modules that use them.

#include "AdcDeviceFormat.h"

// One sample record of the sampling driver (48 bytes: UTC seconds and
// nanoseconds, quality word, event word, eight raw ADC values). The device
// format is defined once, beside the driver seam.
typedef oxadc::SampleRecord struct_pru_sample;

// System frequency of the measured network. Values arrive from the
// configuration as integers; anything but 0 and 1 is illegal and is
// reported where it is used.
enum EnumSysFreq : int
{
    SysFreq50Hz = 0,
    SysFreq60Hz = 1,
};

enum EnumYesNo : int
{
    EnumNo = 0,
    EnumYes = 1,
};

// Converter type of the front end (flag bits 1-2 of the driver
// configuration).
enum EnumAdcType : int
{
    AdcType0 = 0,
    AdcType1 = 1,
};

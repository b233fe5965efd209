#pragma once
// Types of the sample path shared by the sampling-driver reader, the
// sample-buffer writer and the modules that use them.

#include "AdcDeviceFormat.h"
#include "MeasEnums.h"

// One sample record of the sampling driver (48 bytes: UTC seconds and
// nanoseconds, quality word, event word, eight raw ADC values). The device
// format is defined once, beside the driver seam.
typedef oxadc::SampleRecord struct_pru_sample;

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

// The measuring system (configuration key ".SystemType", 1 to 12; the table
// of SystemTypeUtils tells what each one is).
enum EnumSystemType : int
{
};

// Direction of the currents: 1 inverts the current channels.
enum EnumSystemDirection : int
{
    SystemDirectionNormal = 0,
    SystemDirectionInverted = 1,
};

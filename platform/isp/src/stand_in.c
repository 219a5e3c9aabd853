/* Parts of the stand-in add their sources from platform/isp/core and platform/isp/iq. */

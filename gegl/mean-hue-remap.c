// SPDX-License-Identifier: GPL-3.0-or-later
/* lumitone:mean-hue-remap, the conversion as a GEGL point filter: GIMP 3
 * runs it in its own process, on all its threads, and GIMP 2.10's GEGL tool
 * and the gegl command can use it too. */

#ifdef GEGL_PROPERTIES

/* No properties: the conversion has no settings. */

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME mean_hue_remap
#define GEGL_OP_C_SOURCE mean-hue-remap.c

#include "gegl-op.h"

#include "lumitone_identity.h"
#include "remap_buffer.h"

static void
prepare (GeglOperation *operation)
{
  GeglProperties *o = GEGL_PROPERTIES (operation);
  remap_plan *plan = o->user_data;

  if (plan == NULL)
    {
      plan = g_new0 (remap_plan, 1);
      g_object_set_data_full (G_OBJECT (operation), "lumitone-remap-plan", plan, g_free);
      o->user_data = plan;
    }

  /* The source's own space, so that 8-bit perceptual data reaches
   * process() as the very bytes it is stored in. */
  remap_plan_for (plan,
                  gegl_operation_get_source_format (operation, "input"),
                  gegl_operation_get_source_space (operation, "input"));
  gegl_operation_set_format (operation, "input", plan->format);
  gegl_operation_set_format (operation, "output", plan->format);
}

static gboolean
process (GeglOperation       *operation,
         void                *in_buf,
         void                *out_buf,
         glong                samples,
         const GeglRectangle *roi,
         gint                 level)
{
  (void) roi;
  (void) level;
  remap_buffer (GEGL_PROPERTIES (operation)->user_data, in_buf, out_buf, samples);
  return TRUE;
}

static void
gegl_op_class_init (GeglOpClass *klass)
{
  GeglOperationClass            *operation_class = GEGL_OPERATION_CLASS (klass);
  GeglOperationPointFilterClass *point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS (klass);

  /* Once per process, before any instance can run: process() then only
   * reads the table, from as many threads as GEGL likes. */
  remap_build_table ();

  operation_class->prepare = prepare;
  point_filter_class->process = process;

  gegl_operation_class_set_keys (operation_class,
    "name",        LUMITONE_OPERATION,
    "title",       LUMITONE_MENU_LABEL,
    "categories",  "color",
    "description", "Reduces each pixel to the plain mean of its red, green and blue "
                   "bytes and gives it the average colour of all RGB colours whose "
                   "weighted luminance (30/59/11) falls on that level. Alpha is kept.",
    NULL);
}

#endif
